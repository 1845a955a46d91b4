// The command channel between a page and the native side, shared by the
// window and the browser mode: each request goes either to a shell facility
// or to the command host, after the page's permission set has allowed it.
#pragma once

#include <string>

#include "app/command_host.hpp"
#include "app/shell/permissions.hpp"

namespace cv::app {

class Facilities;

// Wraps `deliver` so that only the first answer reaches the page; later ones
// are logged and dropped.
Reply reply_once(Reply deliver, std::string command);

class Channel {
 public:
  // All three must outlive the channel. `facilities` may be null when no
  // facility exists (every facility request is then refused).
  Channel(CommandHost& host, const PermissionSet& permissions, Facilities* facilities)
      : host_(host), permissions_(permissions), facilities_(facilities) {}

  // Routes one request; `reply` is called once (or never for a command that
  // never ends). Refused requests reject at once with a plain string.
  void route(std::string command, std::string args_json, Reply reply);

 private:
  CommandHost& host_;
  const PermissionSet& permissions_;
  Facilities* facilities_;
};

}  // namespace cv::app
