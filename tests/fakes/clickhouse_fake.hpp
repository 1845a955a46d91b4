// Runs tests/fakes/clickhouse_fake.py for a C++ test: starts it on loopback,
// scripts its statements and reads its request log.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "core/conn_config.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "tests/fakes/fake_process.hpp"

namespace cv::testing {

class ClickHouseFake {
 public:
  // `args`: --user, --key, --databases, --readonly-profile, --tls-cert/--tls-key.
  explicit ClickHouseFake(std::vector<std::string> args = {}, bool tls = false)
      : tls_(tls), process_("clickhouse_fake.py", std::move(args)) {}

  int port() const { return process_.port(); }
  // Ends the fake at once, as a server that dies.
  void stop() { process_.stop(); }

  // A connection to the fake as a user would enter it.
  ConnConfig config(const std::string& user = "default") const {
    ConnConfig config;
    config.engine = EngineKind::clickhouse;
    config.host = "127.0.0.1";
    config.port = static_cast<std::uint16_t>(port());
    config.username = user;
    config.ssl_mode = tls_ ? SslMode::verify_full : SslMode::disable;
    config.connect_timeout_secs = 5;
    return config;
  }

  // Adds scripted statements: a JSON object of statement text to reply.
  void script(const std::string& replies_json) { control("POST", "/_fake/script", replies_json); }
  void reset() { control("POST", "/_fake/reset", "{}"); }
  // The next `times` requests of the HTTP session answer code 373.
  void busy(const std::string& session_id, int times) {
    control("POST", "/_fake/busy",
            "{\"session_id\": \"" + session_id + "\", \"times\": " + std::to_string(times) + "}");
  }
  // From now on statements are read but never answered, as by a stopped
  // server.
  void stall() { control("POST", "/_fake/stall", "{}"); }
  json::Value requests() {
    auto v = json::parse(control("GET", "/_fake/requests", std::nullopt));
    if (!v) throw std::runtime_error("unreadable request log");
    return *v;
  }
  // The bodies of the logged requests, in order.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    const json::Value log = requests();
    for (const json::Value& r : log.as_array()) out.push_back(r.find("body")->as_string());
    return out;
  }

 private:
  std::string control(const std::string& method, const std::string& path,
                      std::optional<std::string> body) {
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
