// Browser mode: the packaged pages and the command channel over HTTP on the
// loopback interface, for machines without a display and for browser tests.
//
// Every request must carry the server's token (the "token" query parameter,
// the "cv_token_{port}" cookie that the first page load sets, or "Authorization:
// Bearer"), one Host header naming this server, and, when it has one, one
// Origin header of this server; anything else is refused unrun, before its
// body is read.
//
//   GET  /…                         the packaged pages, with their content policy
//   GET  /corvalith-bridge.js       the page's bridge to the routes below
//   POST /__cv/invoke?command=NAME  body: the argument object; answers
//        [&page=ID]                 {"ok":true,"value":…} or {"ok":false,"error":…},
//                                   with 400 for a body that is no JSON
//   GET  /__cv/events[?page=ID]     the events, as server-sent events
//
// One thread reads, writes and times every connection; no request holds a
// thread while it is read, while its command runs or while its event stream
// is open, so slow clients, long commands and open streams never keep any
// other request waiting. Replies are never compressed: on loopback that costs
// far more time than it saves.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/command_host.hpp"
#include "app/shell/assets.hpp"
#include "core/error.hpp"

namespace cv::app {

// Starts one command of page `page` (empty when the call named none); must
// not block, like CommandHost::call.
using CommandRoute =
    std::function<void(std::string command, std::string args_json, std::string page, Reply reply)>;
// Told on the server's thread that a page has gone: its last event stream
// ended and none came back within the grace period. Must not block.
using PageGone = std::function<void(const std::string& page)>;
// Told on the server's thread when a page's first event stream opens (true)
// and when its last one ends (false), at once, before any grace. Must not
// block.
using PageStreams = std::function<void(const std::string& page, bool open)>;
// True for the commands that stop or ask after other work (cancel_query and
// the like), which may run in the reserved places. Called on the server's
// thread; must not block.
using ControlCommands = std::function<bool(std::string_view command)>;

struct ServeLimits {
  // From a request's first byte (or, before any, from the moment the
  // connection could send one) until its headers and body are in.
  std::chrono::milliseconds request_read{10'000};
  // Between the requests of a connection that has shown the token.
  std::chrono::milliseconds keep_alive{60'000};
  // A reply or event stream the client stops reading is dropped after this.
  std::chrono::milliseconds stalled_write{30'000};
  // How long a page may be without an event stream before it counts as gone.
  std::chrono::milliseconds page_grace{10'000};
  std::chrono::milliseconds stream_keep_alive{15'000};
  std::size_t max_body = std::size_t{64} << 20;
  // Past it, a new connection takes the place of one that has not shown
  // the token, else of the one that has shown it and waited longest for its
  // next request, else of the one whose request has been coming in the
  // longest, so neither slow senders nor idle clients keep a caller out.
  std::size_t max_connections = 256;
  // Places that running commands and event streams never take: a request
  // that would start one more of them past the rest is answered 503,
  // unless its command is one that stops other work (set_control_commands),
  // so a new caller always finds a place to cancel what holds the others.
  std::size_t reserved_connections = 16;
  // Event streams open at once per client address (a page needs one); one
  // more is refused with 429, so streams never fill the server.
  std::size_t max_streams_per_client = 64;
  // Connections that have not shown the token yet, per client address and in
  // all; past either the oldest such connection is dropped, so those never
  // take the places of callers that have shown it. One younger than
  // `unproven_grace` is left its moment to send its request: a burst of new
  // callers does not push itself out.
  std::size_t max_unproven_per_client = 32;
  std::size_t max_unproven = 64;
  std::chrono::milliseconds unproven_grace{500};
};

struct ServeConfig {
  int port = 0;  // 0 picks a free port
  AssetSet pages;
  std::string bridge_script;
  std::string content_policy;
  std::string token;  // empty: a random one
  ServeLimits limits;
};

class ServeServer {
 public:
  explicit ServeServer(ServeConfig config);
  ~ServeServer();
  ServeServer(const ServeServer&) = delete;
  ServeServer& operator=(const ServeServer&) = delete;

  // Both must be set before start(); commands are refused until the route is.
  void set_route(CommandRoute route);
  void set_page_gone(PageGone page_gone);
  // Optional, before start().
  void set_page_streams(PageStreams page_streams);
  // Optional, before start(); without it every command counts alike.
  void set_control_commands(ControlCommands control);
  // Binds 127.0.0.1 and serves on a thread of its own; returns the port.
  Result<int> start();
  // Answers every waiting request that it is stopping, ends every event
  // stream, then the server.
  void stop();

  // Sends an event to every open event stream; callable from any thread.
  void emit(std::string_view event, std::string payload_json);

  int port() const;
  const std::string& token() const;
  // The address to open, token included.
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::app
