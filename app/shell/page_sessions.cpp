// Sessions by the page that opened them.
#include "app/shell/page_sessions.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/logging.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace cv::app {
namespace {

// The 1025th distinct page to go pushes the first one out of the record, which bounds its size.
constexpr std::size_t kGonePagesKept = 1024;

const Logger& log() {
  static const Logger logger("corvalith::shell");
  return logger;
}

// Gives an empty string alike for text that does not parse, a missing key and a value that is not
// a string, so callers test for empty alone.
std::string string_member(std::string_view json_text, std::string_view key) {
  auto value = json::parse(json_text);
  if (!value) return {};
  const json::Value* member = value->find(key);
  return member && member->is_string() ? member->as_string() : std::string();
}

}  // namespace

struct PageSessions::State {
  explicit State(std::shared_ptr<CommandHost> host) : host(std::move(host)) {}

  // Quotes the id as JSON, so an id with a quote mark in it still gives valid arguments. The
  // host's answer is ignored; nothing here waits for it.
  void disconnect(const std::string& session_id) const {
    std::string args = "{\"sessionId\":";
    json::append_quoted(args, session_id);
    args += '}';
    host->call("disconnect", std::move(args), [](bool, std::string) {});
  }

  const std::shared_ptr<CommandHost> host;
  std::mutex mutex;
  // Guarded by mutex.
  std::map<std::string, std::set<std::string>> sessions;  // by page
  std::map<std::string, std::string> connection_of;       // by session
  std::set<std::string> gone;
  std::deque<std::string> gone_order;  // bounds gone, oldest first
};

PageSessions::PageSessions(std::shared_ptr<CommandHost> host) : state_(std::make_shared<State>(std::move(host))) {}

Reply PageSessions::track(const std::string& page, std::string_view command, std::string_view args_json,
                          Reply reply) {
  if (page.empty()) return reply;
  if (command == "disconnect") {
    const std::string id = string_member(args_json, "sessionId");
    std::lock_guard lock(state_->mutex);
    // The id is taken from whichever page holds it, when the disconnect is asked for and not when
    // it is answered, so a page that goes in between does not close it a second time.
    for (auto& [owner, ids] : state_->sessions) ids.erase(id);
    state_->connection_of.erase(id);
    return reply;
  }
  if (command != "connect" && command != "reconnect") return reply;
  return [state = state_, page, connection = string_member(args_json, "connectionId"),
          reply = std::move(reply)](bool ok, std::string json) {
    if (ok) {
      if (std::string id = string_member(json, "session_id"); !id.empty()) {
        bool orphan = false;
        {
          std::lock_guard lock(state->mutex);
          // A reconnect may answer with an id that another page holds. Removing it everywhere
          // first keeps a session with one page at most, so the old page's end does not close it.
          for (auto& [owner, ids] : state->sessions) ids.erase(id);
          orphan = state->gone.contains(page);
          if (!orphan) {
            state->sessions[page].insert(id);
            state->connection_of[id] = connection;
          }
        }
        // Called with the mutex released, since the mutex is not recursive and the host's code
        // runs inside the call.
        if (orphan) state->disconnect(id);
      }
    }
    // Runs last, so the session is on record before the page learns its id and can name it in a
    // disconnect.
    reply(ok, std::move(json));
  };
}

PageSessions::Closed PageSessions::page_gone(const std::string& page) {
  std::set<std::string> ids;
  Closed closed;
  // Has to come before the lock below, as connections_held takes the same mutex, and before the
  // sessions are erased, as it counts from them.
  closed.connections = connections_held(page);
  {
    // Taking the sessions and marking the page gone under one lock leaves no gap: a connect
    // answered meanwhile is either among ids or finds the page in gone.
    std::lock_guard lock(state_->mutex);
    if (auto found = state_->sessions.find(page); found != state_->sessions.end()) {
      ids = std::move(found->second);
      state_->sessions.erase(found);
      for (const std::string& id : ids) state_->connection_of.erase(id);
    }
    // A page already marked is not queued again, which keeps gone and gone_order holding the same
    // pages.
    if (state_->gone.insert(page).second) {
      state_->gone_order.push_back(page);
      if (state_->gone_order.size() > kGonePagesKept) {
        state_->gone.erase(state_->gone_order.front());
        state_->gone_order.pop_front();
      }
    }
  }
  if (!ids.empty()) log().info("closing {} session(s) of a page that went away", ids.size());
  for (const std::string& id : ids) state_->disconnect(id);
  closed.sessions.assign(ids.begin(), ids.end());
  // The last session can be disconnected between the count and the second lock; the count then has
  // nothing to stand for.
  if (closed.sessions.empty()) closed.connections = 0;
  return closed;
}

std::vector<std::string> PageSessions::held(const std::string& page) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->sessions.find(page);
  if (found == state_->sessions.end()) return {};
  return {found->second.begin(), found->second.end()};
}

std::size_t PageSessions::connections_held(const std::string& page) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->sessions.find(page);
  if (found == state_->sessions.end()) return 0;
  // The prefixes keep a session id from matching a connection id. Sessions s1 and s2 of c1, and s3
  // with no connection, give c:c1 and s:s3, so 2.
  std::set<std::string> connections;
  for (const std::string& id : found->second) {
    auto of = state_->connection_of.find(id);
    // A session whose connection went unnamed counts as one of its own.
    connections.insert(of != state_->connection_of.end() && !of->second.empty() ? "c:" + of->second
                                                                                : "s:" + id);
  }
  return connections.size();
}

namespace {

// `lead`, then what the end of the page's sessions closed.
std::string closed_notice(std::string text, std::size_t connections, std::size_t transactions) {
  if (connections == 0) return text;
  text += connections == 1 ? " Its connection was closed"
                           : fmt::format(" Its {} connections were closed", connections);
  if (transactions == 1) {
    text += connections == 1 ? ", and its open transaction was rolled back"
                             : ", and 1 open transaction was rolled back";
  } else if (transactions > 1) {
    text += fmt::format(", and {} open transactions were rolled back", transactions);
  }
  return text + "; connect again to go on.";
}

}  // namespace

// Unlike the two notices below, it has text even when no connection was closed.
std::string page_crash_notice(std::size_t connections, std::size_t transactions) {
  return closed_notice("The window's page stopped unexpectedly and was loaded again.", connections, transactions);
}

std::string page_reload_notice(std::size_t connections, std::size_t transactions) {
  if (connections == 0) return {};
  return closed_notice("The window's page was loaded again.", connections, transactions);
}

std::string page_left_notice(std::size_t connections, std::size_t transactions) {
  if (connections == 0) return {};
  return closed_notice("The page that was open before went away (it was reloaded, closed or stopped).", connections,
                       transactions);
}

std::size_t transactions_among(const std::vector<std::string>& closed, const std::vector<std::string>& open) {
  return static_cast<std::size_t>(
      std::ranges::count_if(closed, [&](const std::string& id) { return std::ranges::find(open, id) != open.end(); }));
}

}  // namespace cv::app
