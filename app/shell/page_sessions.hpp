// The database sessions each page opened, so that a page that goes away
// (reloaded, closed) does not leave its server connections and running
// statements behind.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_host.hpp"

namespace cv::app {

class PageSessions {
 public:
  // The replies it wraps may outlive it, and keep what they need alive.
  explicit PageSessions(std::shared_ptr<CommandHost> host);
  PageSessions(const PageSessions&) = delete;
  PageSessions& operator=(const PageSessions&) = delete;

  // The reply to pass on for `command` called by `page`: a session that
  // connect or reconnect opens becomes the page's, and one the page
  // disconnects no longer is. A session opened for a page that has already
  // gone is closed at once. An empty page is nobody's: `reply` comes back
  // as it was.
  Reply track(const std::string& page, std::string_view command, std::string_view args_json, Reply reply);

  // What a page that went away held as it went.
  struct Closed {
    std::vector<std::string> sessions;
    std::size_t connections = 0;  // as connections_held counts them
  };
  // Disconnects every session `page` opened and still holds. Returns at
  // once, with what it closes.
  Closed page_gone(const std::string& page);

  // The sessions `page` opened and still holds.
  std::vector<std::string> held(const std::string& page) const;
  // The saved connections those sessions are of, each counted once: what
  // the user opened, whatever sessions the page keeps for each.
  std::size_t connections_held(const std::string& page) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the reloaded page says after its process ended under it, closing
// its sessions of `connections` saved connections, `transactions` of which
// held an open transaction.
std::string page_crash_notice(std::size_t connections, std::size_t transactions);
// What the page says after a reload of its own closed its sessions; empty
// when it held none.
std::string page_reload_notice(std::size_t connections, std::size_t transactions);
// Browser mode: what the next page says after a page went away (reloaded,
// closed, its tab gone) with sessions that were then closed; empty when it
// held none.
std::string page_left_notice(std::size_t connections, std::size_t transactions);
// How many of `closed` had an open transaction, by `open`, the sessions
// that had one.
std::size_t transactions_among(const std::vector<std::string>& closed, const std::vector<std::string>& open);

}  // namespace cv::app
