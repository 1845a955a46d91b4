// Runs tests/fakes/es_fake.py (an in-memory search cluster) for a C++ test:
// starts it on loopback, sets its switches and reads its request log. The
// fake stops when this object goes.
#pragma once

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/conn_config.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "tests/fakes/fake_process.hpp"

namespace cv::testing {

class EsFake {
 public:
  // `args`: --user/--password, --api-key, --distribution, --orders, TLS files.
  explicit EsFake(std::vector<std::string> args = {})
      : tls_(std::find(args.begin(), args.end(), "--tls-cert") != args.end()),
        process_("es_fake.py", std::move(args)) {}

  int port() const { return process_.port(); }
  // Kills the fake at once (a server gone mid-reply).
  void stop() { process_.stop(); }
  // Stops the fake's process (SIGSTOP), or lets it go on.
  void pause() { process_.pause(); }
  void resume() { process_.resume(); }

  // A connection to the fake as a user would enter it.
  ConnConfig config(const std::string& user = "") const {
    ConnConfig config;
    config.engine = EngineKind::elasticsearch;
    config.host = "127.0.0.1";
    config.port = static_cast<std::uint16_t>(port());
    config.username = user;
    config.ssl_mode = tls_ ? SslMode::verify_full : SslMode::disable;
    config.connect_timeout_secs = 5;
    return config;
  }

  // Sets switches from a JSON object (too_many, hold, cut_body, ...).
  void set(const std::string& switches_json) { control("POST", "/_fake/switch", switches_json); }
  void reset_log() { control("POST", "/_fake/reset", "{}"); }
  // Drops every point in time, as their keep-alive running out would.
  void expire_pits() { control("POST", "/_fake/expire_pits", "{}"); }
  json::Value state() { return parse(control("GET", "/_fake/state", std::nullopt)); }
  json::Value requests() { return parse(control("GET", "/_fake/requests", std::nullopt)); }
  // The "METHOD path" of each logged request, in order.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const json::Value log = requests();
    for (const json::Value& r : log.as_array()) {
      out.push_back(r.find("method")->as_string() + " " + r.find("path")->as_string());
    }
    return out;
  }

 private:
  static json::Value parse(const std::string& text) {
    auto v = json::parse(text);
    if (!v) throw std::runtime_error("unreadable fake reply: " + text);
    return *v;
  }
  std::string control(const std::string& method, const std::string& path, std::optional<std::string> body) {
    http::Request r;
    r.method = method;
    r.url = std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
    r.body = std::move(body);
    r.verify_peer = false;
    r.verify_host = false;
    auto reply = http::perform(r);
    if (!reply) throw std::runtime_error("fake control failed: " + reply.error().text);
    return reply->body;
  }

  bool tls_ = false;
  FakeProcess process_;
};

}  // namespace cv::testing
