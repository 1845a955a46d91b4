// Browser mode: the packaged pages and the command channel over HTTP on the
// loopback interface, for machines without a display and for browser tests.
//
// Every request must carry the server's token (the "token" query parameter,
// the "cv_token" cookie that the first page load sets, or "Authorization:
// Bearer"), a Host header naming this server, and, when it has one, an
// Origin header of this server; anything else is refused unrun.
//
//   GET  /…                         the packaged pages, with their content policy
//   GET  /corvalith-bridge.js       the page's bridge to the routes below
//   POST /__cv/invoke?command=NAME  body: the argument object; answers
//                                   {"ok":true,"value":…} or {"ok":false,"error":…}
//   GET  /__cv/events               the events, as server-sent events
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/command_host.hpp"
#include "app/shell/assets.hpp"
#include "core/error.hpp"

namespace cv::app {

using CommandRoute = std::function<void(std::string command, std::string args_json, Reply reply)>;

struct ServeConfig {
  int port = 0;  // 0 picks a free port
  AssetSet pages;
  std::string bridge_script;
  std::string content_policy;
  std::string token;  // empty: a random one
};

class ServeServer {
 public:
  explicit ServeServer(ServeConfig config);
  ~ServeServer();
  ServeServer(const ServeServer&) = delete;
  ServeServer& operator=(const ServeServer&) = delete;

  // Must be set before start(); requests are refused until then.
  void set_route(CommandRoute route);
  // Binds 127.0.0.1 and serves on a thread of its own; returns the port.
  Result<int> start();
  // Ends every open event stream and waiting request, then the server.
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
