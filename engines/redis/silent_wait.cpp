#include "engines/redis/silent_wait.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "engines/redis/reply.hpp"

namespace cv::redis {

ClientSeen client_line_seen(std::string_view line) {
  if (line.find_first_not_of(" \r\n") == std::string_view::npos) return ClientSeen::idle;
  // Fields are name=value, one space apart; flag b marks a blocking command.
  std::size_t at = line.starts_with("flags=") ? 0 : line.find(" flags=");
  if (at == std::string_view::npos) return ClientSeen::running;
  at = line.find('=', at) + 1;
  const std::string_view flags = line.substr(at, line.find_first_of(" \r\n", at) - at);
  return flags.find('b') != std::string_view::npos ? ClientSeen::running : ClientSeen::idle;
}

ClientSeen ask_about_client(ClientSettings settings, std::optional<std::int64_t> id, Deadline deadline) {
  settings.report_library = false;
  auto opened = Connection::open(settings);
  if (!opened) {
    // A refused sign-in is an answer: the server is there.
    return is_connection_failure(opened.error()) ? ClientSeen::unreached : ClientSeen::running;
  }
  Connection& connection = **opened;
  if (!id) return connection.send({"PING"}, deadline) ? ClientSeen::running : ClientSeen::unreached;
  const std::string number = std::to_string(*id);
  auto listed = connection.send({"CLIENT", "LIST", "ID", number}, deadline);
  if (!listed) return ClientSeen::unreached;
  // BUSY (a script holds the server, perhaps the command waited on) or a
  // refusal of the command (an older server, the user's ACL) tells nothing
  // more than that the server answers.
  if (listed->is_error()) return ClientSeen::running;
  auto line = reply_as_text(*listed);
  if (!line) return ClientSeen::running;
  const ClientSeen seen = client_line_seen(*line);
  if (seen == ClientSeen::idle) (void)connection.send({"CLIENT", "KILL", "ID", number}, deadline);
  return seen;
}

SilenceWatch::SilenceWatch(std::shared_ptr<Connection> connection, std::chrono::milliseconds silence,
                           std::chrono::milliseconds ask_bound, Ask ask)
    : thread_([state = state_, connection = std::move(connection), silence, ask_bound, ask = std::move(ask)] {
        watch(state, connection, silence, ask_bound, ask);
      }) {}

SilenceWatch::~SilenceWatch() { (void)stop(); }

std::optional<ClientSeen> SilenceWatch::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->changed.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(state_->mutex);
  return state_->gave_up;
}

void SilenceWatch::watch(const std::shared_ptr<State>& state, const std::shared_ptr<Connection>& connection,
                         std::chrono::milliseconds silence, std::chrono::milliseconds ask_bound, const Ask& ask) {
  Clock::time_point since = Clock::now();
  std::unique_lock lock(state->mutex);
  while (!state->stopped) {
    const Clock::time_point now = Clock::now();
    // The kernel's count covers bytes that came before the request too, so
    // the silence never starts before the watch did.
    if (const std::optional<std::chrono::milliseconds> quiet = connection->quiet_for()) {
      since = std::max(since, now - *quiet);
    }
    if (now - since < silence) {
      state->changed.wait_until(lock, since + silence, [&] { return state->stopped; });
      continue;
    }
    const std::uint64_t round = ++state->round;
    state->answer.reset();
    try {
      std::thread([state, ask, round] {
        const ClientSeen seen = ask();
        std::lock_guard answered(state->mutex);
        if (state->round != round) return;
        state->answer = seen;
        state->changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to ask from: the wait goes on as though the server said
      // the command runs.
      since = Clock::now();
      continue;
    }
    state->changed.wait_until(lock, Clock::now() + ask_bound, [&] { return state->stopped || state->answer; });
    if (state->stopped) return;
    const ClientSeen seen = state->answer.value_or(ClientSeen::unreached);
    // A late answer belongs to no round.
    ++state->round;
    if (seen == ClientSeen::running) {
      since = Clock::now();
      continue;
    }
    state->gave_up = seen;
    lock.unlock();
    connection->interrupt();
    return;
  }
}

}  // namespace cv::redis
